-- The console's demo. Every request below goes through ORB_ThreadQuery to
-- the driver's worker thread, and the handler reads what came back with the
-- module's natives. Run it with:  orb-console -f tools/orb-console/demo.sql
-- (scripts/demo does everything: build, server, this file).

DROP TABLE IF EXISTS orb_console_demo;

-- A statement may run over several lines; it ends at the ';' ending a line.
CREATE TABLE orb_console_demo (
  id INT AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(32) NOT NULL,
  score INT NULL,
  note VARCHAR(64) NULL
);

-- No rows come back: the handler sees the affected rows and the first new id.
INSERT INTO orb_console_demo (name, score, note)
  VALUES ('alpha', 10, 'first; of three'), ('beta', NULL, ''), ('gamma', 30, NULL);

-- A NULL and an empty string are told apart: NULL, and an empty cell.
SELECT id, name, score, note FROM orb_console_demo ORDER BY id;

-- Two statements in one text are one request with two result sets.
UPDATE orb_console_demo SET score = score + 1 WHERE score IS NOT NULL; SELECT name, score FROM orb_console_demo WHERE score > 20 ORDER BY name;

SELECT COUNT(*) AS players, SUM(score) AS total, MAX(note) AS last_note FROM orb_console_demo;

-- A SELECT that matches nothing.
SELECT id FROM orb_console_demo WHERE name = 'nobody';

-- Errors reach the handler as data: failstate 0, the code and the text.
-- A failing first statement is answered by the worker with code -1 ...
SELECT * FROM orb_console_missing;
-- ... a failing later statement with the client library's own number.
SELECT 'still here' AS status; SELECT * FROM orb_console_missing;

DROP TABLE orb_console_demo;
