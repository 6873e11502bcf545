-- Configuration rows of a new installation.

BEGIN TRANSACTION;

-- Schema version: the server starts only on exactly one row holding 1.0d.
INSERT INTO config (name, value, version) VALUES ('version', '2007-01-26 12:00:00', '1.0d');

-- Run state: kind 1 means that the last run ended in order, so the first
-- start of a new installation records no illegal close. value: the last
-- life sign or stop time; ring: the start of the current run.
INSERT INTO config (name, value, kind, ring) VALUES ('server', '0000-00-00 00:00:00', 1, '0000-00-00 00:00:00');

-- TCP port of the workstation listener.
INSERT INTO config (name, value) VALUES ('port', '3000');

-- SMS about new alarms: kind is the address of the sending GSM card,
-- beeper 'true' switches the SMS on, version holds the recipient's number.
INSERT INTO config (name, value, kind, beeper, version) VALUES ('senderSMS', '', 0, 'false', '');

-- Synoptic LED boards: value the number of boards (0: none), kind the
-- boards' delay setting, beeper 'true' blinks a subscriber's LED on each new event.
INSERT INTO config (name, value, kind, beeper) VALUES ('synoptic', '0', 0, 'false');

-- 'true': missed and irregular test transmissions raise failures for an operator.
INSERT INTO config (name, value) VALUES ('tableTest', 'true');

-- 'true': a partition that is not in the state its schedule requires raises an event.
INSERT INTO config (name, value) VALUES ('tableZone', 'true');

COMMIT;
