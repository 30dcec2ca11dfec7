-- Korvane deal database on PostgreSQL, schema version 10: a holiday's name holds as
-- many characters as its comment and the comment of a marked day (200), the length
-- the calendar's dialogs and the embedded catalogue take. A longer text fails the
-- call at the column; nothing is cut.
ALTER TABLE Holidays ALTER COLUMN Name1 TYPE varchar(200) COLLATE "C";
