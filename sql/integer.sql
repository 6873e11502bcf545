-- The whole numbers 0 to 1023, one per row, for set-wise queries that need
-- a sequence (positions on the synoptic boards, record numbers, counters).

BEGIN TRANSACTION;
INSERT INTO table_int (number) WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < 1023) SELECT n FROM seq;
COMMIT;
