-- Rows a working centre needs besides its configuration.
--
-- No operator is created here: the installation asks for the first
-- operator's login and password and adds that row itself. No workstation
-- address is accepted beyond the local ones (127.0.0.0 - 127.0.0.8) until
-- rows are added to IPAccept.

BEGIN TRANSACTION;

-- What the synoptic LED boards show. Each LED position has two lamps; the
-- value is the lamp's pattern over eight time steps (0 off, 255 steady,
-- 170 fast blink, 204 slow blink).
-- First lamp: registered alarms (16) and failures (32).
INSERT INTO synoptic (state, value) VALUES (0, 0);
INSERT INTO synoptic (state, value) VALUES (16, 255);
INSERT INTO synoptic (state, value) VALUES (32, 204);
INSERT INTO synoptic (state, value) VALUES (48, 255);
-- Second lamp: partition states. 1 a partition reported state 2 (open),
-- 2 a partition reported state 1 (closed), 4 a partition has not reported
-- yet, 8 a partition is not in the state its schedule requires.
INSERT INTO synoptic (state, value) VALUES (1, 0);
INSERT INTO synoptic (state, value) VALUES (2, 255);
INSERT INTO synoptic (state, value) VALUES (3, 204);
INSERT INTO synoptic (state, value) VALUES (4, 0);
INSERT INTO synoptic (state, value) VALUES (5, 0);
INSERT INTO synoptic (state, value) VALUES (6, 204);
INSERT INTO synoptic (state, value) VALUES (7, 204);
INSERT INTO synoptic (state, value) VALUES (8, 170);
INSERT INTO synoptic (state, value) VALUES (9, 170);
INSERT INTO synoptic (state, value) VALUES (10, 170);
INSERT INTO synoptic (state, value) VALUES (11, 170);
INSERT INTO synoptic (state, value) VALUES (12, 170);
INSERT INTO synoptic (state, value) VALUES (13, 170);
INSERT INTO synoptic (state, value) VALUES (14, 170);
INSERT INTO synoptic (state, value) VALUES (15, 170);
-- An inactive subscriber: both lamps off.
INSERT INTO synoptic (state, value) VALUES (512, 0);

COMMIT;
