-- ORVA-2 database structure, schema version 1.0d.
--
-- Every table the server and the installer use, with its indexes.
-- Conventions:
--  * numbers that are compared with numbers, summed or masked are INTEGER;
--  * code columns (Q, XYZ, SS, CCC, kod, dekod, grupa) are TEXT so that "01"
--    stays "01";
--  * truth values are the texts 'true' / 'false';
--  * dates are TEXT "YYYY-MM-DD hh:mm:ss", so conditions compare them as text.
-- Several tables are written with positional VALUES lists by the server and
-- the workstations: their column order below is part of the protocol and must
-- not change (Zdarzenie, Reakcje, Stacje, config, Abonent, MapsMain, DUV_jpg,
-- tableZone, QELM, tableMac).

BEGIN TRANSACTION;

-- Events. Exactly these twenty columns in this order; rows are written with
-- positional VALUES lists and read with SELECT *. A NULL id gets the next number.
CREATE TABLE Zdarzenie (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  linia INTEGER NOT NULL DEFAULT 0,
  kiedy TEXT NOT NULL DEFAULT '0000-00-00 00:00:00',
  ident INTEGER NOT NULL DEFAULT 0,
  abonent_id INTEGER NOT NULL DEFAULT 0,
  kind INTEGER NOT NULL DEFAULT 0,
  text TEXT NOT NULL DEFAULT '',
  obsl INTEGER NOT NULL DEFAULT 18,
  kiedyobsl TEXT NOT NULL DEFAULT '0000-00-00 00:00:00',
  kto TEXT NOT NULL DEFAULT '',
  cid INTEGER NOT NULL DEFAULT 2,
  Q TEXT NOT NULL DEFAULT '',
  XYZ TEXT NOT NULL DEFAULT '',
  SS TEXT NOT NULL DEFAULT '',
  CCC TEXT NOT NULL DEFAULT '',
  grupa TEXT NOT NULL DEFAULT '00',
  ccctype INTEGER NOT NULL DEFAULT 5,
  strefa TEXT NOT NULL DEFAULT '',
  wejscie TEXT NOT NULL DEFAULT '',
  systemTime TEXT NOT NULL DEFAULT '0000-00-00 00:00:00'
);
-- Repeat and bypass queries select by station and time; the status dialog counts by time.
CREATE INDEX zdarzenie_ident_kiedy ON Zdarzenie (ident, kiedy);
CREATE INDEX zdarzenie_kiedy ON Zdarzenie (kiedy);

-- Archived events: the columns of Zdarzenie in the same order; id is a plain
-- number here, not a key.
CREATE TABLE ArchiveEvent ( id INTEGER, linia tinyint(3) NOT NULL default '0', kiedy datetime NOT NULL default '0000-00-00 00:00:00', ident int(5) NOT NULL default '0', abonent_id decimal(15,0) NOT NULL default '0', kind int NOT NULL default '0', text varchar(46) NOT NULL default '', obsl int(1) NOT NULL default'-1', kiedyobsl datetime NOT NULL default '0000-00-00 00:00:00', kto varchar(40) NOT NULL default '', cid tinyint(3) NOT NULL default '0', Q tinyint(3) NOT NULL default '0', XYZ varchar(3) NOT NULL default '0', SS varchar(2) NOT NULL default '0', CCC varchar(3) NOT NULL default '0', grupa varchar(40) NOT NULL default '', ccctype char NOT NULL default '0', strefa varchar(256) NOT NULL default '',  wejscie varchar(256) NOT NULL default '', systemTime datetime NOT NULL default '0000-00-00 00:00:00' );
CREATE INDEX ID_arch on ArchiveEvent (ID);
CREATE INDEX ident_arch on ArchiveEvent (kiedy, ident);
CREATE INDEX obsl_arch on ArchiveEvent (obsl);

-- Reactions: what the server or an operator did about an event. Seven values
-- in this order: event number, time, who, type, description, further text, number.
CREATE TABLE Reakcje (
  id INTEGER NOT NULL DEFAULT 0,
  kiedy TEXT NOT NULL DEFAULT '0000-00-00 00:00:00',
  kto TEXT NOT NULL DEFAULT '',
  typ INTEGER NOT NULL DEFAULT -1,
  opis TEXT NOT NULL DEFAULT '',
  opisEx TEXT NOT NULL DEFAULT '',
  numer INTEGER NOT NULL DEFAULT -1
);
CREATE INDEX reakcje_id ON Reakcje (id);

-- Configuration rows, named by `name`. A receiver card's row is written
-- positionally: name, value (address), kind, serial, beeper, ring, version,
-- time, then the monitoring count, the no-data failure minutes and the
-- repeat-filter seconds. Other rows use the columns they need.
CREATE TABLE config (
  name TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '',
  kind INTEGER NOT NULL DEFAULT 0,
  serial TEXT NOT NULL DEFAULT '',
  beeper TEXT NOT NULL DEFAULT 'false',
  ring TEXT NOT NULL DEFAULT '0',
  version TEXT NOT NULL DEFAULT '',
  time INTEGER NOT NULL DEFAULT 0,
  count INTEGER NOT NULL DEFAULT 0,
  failure INTEGER NOT NULL DEFAULT 0,
  filtr INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX config_name ON config (name);

-- Subscribers (thirteen columns in this order). `number` is the subscriber's
-- position on the synoptic boards and is unique.
CREATE TABLE Abonent (
  abonent_id INTEGER PRIMARY KEY AUTOINCREMENT,
  number INTEGER NOT NULL DEFAULT 0,
  easyObsl TEXT NOT NULL DEFAULT 'false',
  activateDT TEXT NOT NULL DEFAULT '0000-00-00 00:00:00',
  active TEXT NOT NULL DEFAULT 'true',
  imie TEXT NOT NULL DEFAULT '',
  adres TEXT NOT NULL DEFAULT '',
  tel TEXT NOT NULL DEFAULT '',
  prior INTEGER NOT NULL DEFAULT 0,
  info TEXT NOT NULL DEFAULT '',
  Bypass INTEGER NOT NULL DEFAULT 0,
  BypassTime INTEGER NOT NULL DEFAULT 0,
  instalator TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX abonent_number on Abonent(number);

-- Stations (reporting accounts) of the subscribers. Four columns, written
-- positionally. typ: 0 two-character codes, 1 Contact ID, 2 reserved.
CREATE TABLE Stacje (
  ident INTEGER NOT NULL PRIMARY KEY,
  abonent_id INTEGER NOT NULL DEFAULT 0,
  typ INTEGER NOT NULL DEFAULT 2,
  confirm INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX stacje_abonent ON Stacje (abonent_id);

-- Subscribers' positions on the main map (three columns, written positionally).
CREATE TABLE MapsMain (
  abonent_id INTEGER NOT NULL DEFAULT 0,
  x INTEGER NOT NULL DEFAULT 0,
  y INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX mapsmain_abonent ON MapsMain (abonent_id);

-- Object plans and maps of the subscribers.
CREATE TABLE Maps (
  map_id INTEGER PRIMARY KEY AUTOINCREMENT,
  abonent_id INTEGER NOT NULL DEFAULT 0,
  nazwa TEXT NOT NULL DEFAULT '',
  obraz BLOB
);

-- Contact ID code table: description, event kind and meaning of CCC per
-- qualifier and event code.
CREATE TABLE KodyCID (
  Q TEXT NOT NULL DEFAULT '1',
  XYZ TEXT NOT NULL DEFAULT '000',
  text TEXT NOT NULL DEFAULT '',
  typ INTEGER NOT NULL DEFAULT 7,
  ccctyp INTEGER NOT NULL DEFAULT 5,
  PRIMARY KEY (Q, XYZ)
);

-- Contact ID codes of one station that replace the code table's row.
CREATE TABLE UserCodeCID (
  ident INTEGER NOT NULL DEFAULT 0,
  Q TEXT NOT NULL DEFAULT '1',
  XYZ TEXT NOT NULL DEFAULT '000',
  text TEXT NOT NULL DEFAULT '',
  typ INTEGER NOT NULL DEFAULT 7,
  ccctyp INTEGER NOT NULL DEFAULT 5
);
CREATE UNIQUE INDEX usercodecid_code ON UserCodeCID (ident, Q, XYZ);

-- Per station: two-character codes (kod: kind, partition, restored code,
-- description) and the names of zones (typ 1), users (typ 2) and modules (typ 3).
CREATE TABLE Def (id INTEGER PRIMARY KEY AUTOINCREMENT,ident tinyint(5) NOT NULL default '0',typ tinyint(1) NOT NULL default '0',kod char(2) NOT NULL default '00',dekod char(2) NOT NULL default '00',SS char(2) NOT NULL default '00',CCC char (3) NOT NULL default '000',nazwa char (256) NOT NULL default '');
CREATE INDEX def_id on Def(id);
CREATE INDEX def_ident on Def (ident);

-- Partitions of the stations: reported and required arming state, change
-- marker and the previous key of an edited row (seven columns in this order).
CREATE TABLE tableZone(ident tinyint(5) NOT NULL default '0',SS char(2) NOT NULL default '00',desc char (256) NOT NULL default '',stateZone tinyint(5)  NOT NULL default '0',stateZoneDef tinyint(5)  NOT NULL default '0',state tinyint(5) NOT NULL default '0', rt varchar(500) NOT NULL default '');
CREATE UNIQUE INDEX tableZone_index on tableZone(ident, SS);

-- Weekly arming windows of the partitions; times "d hh:mm:ss" (1 Monday .. 7 Sunday).
CREATE TABLE tableTime (
  ident INTEGER NOT NULL DEFAULT 0,
  SS TEXT NOT NULL DEFAULT '00',
  type INTEGER NOT NULL DEFAULT 1,
  state INTEGER NOT NULL DEFAULT 1,
  fromTime TEXT NOT NULL DEFAULT '1 00:00:00',
  toTime TEXT NOT NULL DEFAULT '1 00:00:00'
);
CREATE INDEX tabletime_zone ON tableTime (ident, SS);

-- Dated arming windows: times "hh:mm", dates "MM-DD hh:mm", expiry
-- "YYYY-MM-DD hh:mm:ss" ("0000-00-00 00:00:00" never expires).
CREATE TABLE tableTimeEx (
  ident INTEGER NOT NULL DEFAULT 0,
  SS TEXT NOT NULL DEFAULT '00',
  type INTEGER NOT NULL DEFAULT 1,
  state INTEGER NOT NULL DEFAULT 1,
  fromTime TEXT NOT NULL DEFAULT '00:00',
  toTime TEXT NOT NULL DEFAULT '00:00',
  fromDate TEXT NOT NULL DEFAULT '01-01 00:00',
  toDate TEXT NOT NULL DEFAULT '12-31 23:59',
  toValid TEXT NOT NULL DEFAULT '0000-00-00 00:00:00'
);
CREATE INDEX tabletimeex_zone ON tableTimeEx (ident, SS);

-- Operator instructions for a partition, in order of lp.
CREATE TABLE action (
  ident INTEGER NOT NULL DEFAULT 0,
  SS TEXT NOT NULL DEFAULT '00',
  lp INTEGER NOT NULL DEFAULT 0,
  opis TEXT NOT NULL DEFAULT ''
);
CREATE INDEX action_zone ON action (ident, SS);

-- Expected test transmissions. The workstation notice takes the first nine
-- columns in this order: ident, type, active, counterDef, tolerance,
-- stateTest, state, counter, rt. Times are minutes since the epoch.
CREATE TABLE tableTest (
  ident INTEGER NOT NULL DEFAULT 0,
  type INTEGER NOT NULL DEFAULT 1,
  active TEXT NOT NULL DEFAULT 'true',
  counterDef INTEGER NOT NULL DEFAULT 1440,
  tolerance INTEGER NOT NULL DEFAULT 0,
  stateTest INTEGER NOT NULL DEFAULT 1,
  state INTEGER NOT NULL DEFAULT 0,
  counter INTEGER NOT NULL DEFAULT 0,
  rt TEXT NOT NULL DEFAULT ''
);
CREATE INDEX tabletest_ident ON tableTest (ident);

-- Operators' reminders (thirteen columns). Daily reminders (typ 1) are due at
-- counter + naczas, both in minutes (naczas: minute of the day).
CREATE TABLE Notatka (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  typ INTEGER NOT NULL DEFAULT 1,
  waznaod TEXT NOT NULL DEFAULT '0000-00-00',
  waznado TEXT NOT NULL DEFAULT '0000-00-00',
  counter INTEGER NOT NULL DEFAULT 0,
  naczas INTEGER NOT NULL DEFAULT 0,
  kto TEXT NOT NULL DEFAULT '',
  kiedy TEXT NOT NULL DEFAULT '0000-00-00 00:00:00',
  tytul TEXT NOT NULL DEFAULT '',
  tresc TEXT NOT NULL DEFAULT '',
  abonent_id INTEGER NOT NULL DEFAULT 0,
  adresat TEXT NOT NULL DEFAULT '',
  info TEXT NOT NULL DEFAULT ''
);

-- Operators. The first six columns are sent to the workstations, so the
-- password stands after them. imie is the login.
CREATE TABLE Pracownik (
  pracownik_id INTEGER PRIMARY KEY AUTOINCREMENT,
  imie TEXT NOT NULL UNIQUE,
  nazwisko TEXT NOT NULL DEFAULT '',
  upr INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  telefon TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL DEFAULT '',
  info TEXT NOT NULL DEFAULT ''
);

-- Workstation addresses accepted besides 127.0.0.0-127.0.0.8: each octet a
-- decimal text or '*'.
CREATE TABLE IPAccept (
  a TEXT NOT NULL DEFAULT '*',
  b TEXT NOT NULL DEFAULT '*',
  c TEXT NOT NULL DEFAULT '*',
  d TEXT NOT NULL DEFAULT '*',
  opis TEXT NOT NULL DEFAULT ''
);

-- Telephone numbers of the stations (GSM numbers as the GSM module reports them).
CREATE TABLE Tel (
  ident INTEGER NOT NULL DEFAULT 0,
  GSM_tel_nr TEXT NOT NULL DEFAULT '',
  Tel_nr TEXT NOT NULL DEFAULT '',
  opis TEXT NOT NULL DEFAULT ''
);
CREATE INDEX tel_ident ON Tel (ident);
CREATE INDEX tel_gsm ON Tel (GSM_tel_nr);

-- SMS and call rules: an SMS (or, with the CLIP keyword, a call) from a
-- station's number becomes an event with these codes.
CREATE TABLE SMS (
  GSM_Tel_nr TEXT NOT NULL DEFAULT '',
  smstext TEXT NOT NULL DEFAULT '',
  smsexact TEXT NOT NULL DEFAULT 'false',
  Q TEXT NOT NULL DEFAULT '1',
  XYZ TEXT NOT NULL DEFAULT '000',
  SS TEXT NOT NULL DEFAULT '00',
  CCC TEXT NOT NULL DEFAULT '000'
);
CREATE INDEX sms_number ON SMS (GSM_Tel_nr);

-- State code -> value sent to the synoptic LED boards.
CREATE TABLE synoptic (
  state INTEGER NOT NULL DEFAULT 0,
  value INTEGER NOT NULL DEFAULT 0
);

-- Picture devices: their station, login and password.
CREATE TABLE DUV_index (
  duv_id TEXT NOT NULL DEFAULT '',
  ident INTEGER NOT NULL DEFAULT 0,
  login TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL DEFAULT '',
  opis TEXT NOT NULL DEFAULT ''
);
CREATE INDEX duv_index_id ON DUV_index (duv_id);

-- Picture-device inputs translated into the codes of the station's format.
CREATE TABLE DUV_def (
  duv_id TEXT NOT NULL DEFAULT '',
  input INTEGER NOT NULL DEFAULT 0,
  Q TEXT NOT NULL DEFAULT '1',
  XYZ TEXT NOT NULL DEFAULT '000',
  SS TEXT NOT NULL DEFAULT '00',
  CCC TEXT NOT NULL DEFAULT '000',
  active TEXT NOT NULL DEFAULT 'true'
);
CREATE INDEX duv_def_input ON DUV_def (duv_id, input);

-- Pictures of the picture devices (seven columns, in this order).
CREATE TABLE DUV_jpg (
  duv_id TEXT NOT NULL DEFAULT '',
  connect TEXT NOT NULL DEFAULT '',
  camera INTEGER NOT NULL DEFAULT 0,
  date TEXT NOT NULL DEFAULT '0000-00-00 00:00:00',
  index_jpg INTEGER NOT NULL DEFAULT 0,
  type INTEGER NOT NULL DEFAULT 0,
  picture BLOB
);
CREATE INDEX duv_jpg_connect ON DUV_jpg (duv_id, connect);

-- Record table of the QELM Ethernet modules, read by position:
-- card_address, module ident, station ident, record number, time, nTime, ip.
CREATE TABLE QELM (
  card_address INTEGER NOT NULL DEFAULT 0,
  ident_qelm TEXT NOT NULL DEFAULT '      ',
  ident INTEGER NOT NULL DEFAULT 0,
  record_nr INTEGER NOT NULL DEFAULT 0,
  time INTEGER NOT NULL DEFAULT 0,
  ntime INTEGER NOT NULL DEFAULT 1,
  ip varchar(14) NOT NULL default '000.000.000.000'
);
CREATE INDEX qelm_card ON QELM (card_address, record_nr);

-- MAC table of the QELM modules, read by position: card_address, entry number, MAC.
CREATE TABLE tableMac (
  card_address INTEGER NOT NULL DEFAULT 0,
  record_nr INTEGER NOT NULL DEFAULT 0,
  mac TEXT NOT NULL DEFAULT '000000000000'
);
CREATE INDEX tablemac_card ON tableMac (card_address, record_nr);

-- A table of consecutive whole numbers for set-wise queries (filled by integer.sql).
CREATE TABLE table_int (
  number INTEGER PRIMARY KEY
);

-- Stations whose keypads an operator may reach remotely.
CREATE TABLE manipulatorAccess( ident int(5) NOT NULL default '0',name varchar(40) NOT NULL default '');

COMMIT;
