-- KivoMediaServer.mdb: the pristine catalog that ships with the server; a
-- server copies it into its data folder on its first start.
-- The server never creates tables or seed rows; it only reads and changes rows.
-- Column order is fixed: the store reads rows by position 1 to 13.
-- Text columns compare and sort without regard to letter case.

PRAGMA journal_mode = WAL;

CREATE TABLE MediaItems (
    Key             INTEGER PRIMARY KEY AUTOINCREMENT,
    ParentKey       INTEGER,
    Title           TEXT COLLATE NOCASE,
    Creator         TEXT COLLATE NOCASE,
    Genre           TEXT COLLATE NOCASE,
    Album           TEXT COLLATE NOCASE,
    Class           INTEGER,
    Playlist        INTEGER NOT NULL DEFAULT 0,
    Deserialization TEXT,
    Path            TEXT COLLATE NOCASE,
    UpdateID        INTEGER,
    DateT           TEXT,
    UpdateTag       INTEGER NOT NULL DEFAULT 0
);

-- Children by parent (in title order, as folders are browsed), files and
-- folders by path, and the category queries: each (Class, column) index lists
-- a class's rows in the order and groups that browsing asks for, without
-- sorting the whole class.
CREATE INDEX MediaItemsParentKey ON MediaItems (ParentKey, Title);
CREATE INDEX MediaItemsPath ON MediaItems (Path COLLATE NOCASE);
CREATE INDEX MediaItemsTitle ON MediaItems (Title);
CREATE INDEX MediaItemsClassTitle ON MediaItems (Class, Title);
CREATE INDEX MediaItemsClassCreator ON MediaItems (Class, Creator);
CREATE INDEX MediaItemsClassGenre ON MediaItems (Class, Genre);
CREATE INDEX MediaItemsClassAlbum ON MediaItems (Class, Album);

-- Planner statistics of a large catalog (some 100,000 rows), so that even a
-- fresh catalog picks the index that narrows a query most rather than the one
-- that saves a sort: a group's items are found by (Class, Album), not by
-- walking every audio row in title order.
ANALYZE;
DELETE FROM sqlite_stat1;
INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES
    ('MediaItems', NULL, '100000'),
    ('MediaItems', 'MediaItemsParentKey', '100000 100 2'),
    ('MediaItems', 'MediaItemsPath', '100000 1'),
    ('MediaItems', 'MediaItemsTitle', '100000 2'),
    ('MediaItems', 'MediaItemsClassTitle', '100000 25000 2'),
    ('MediaItems', 'MediaItemsClassCreator', '100000 25000 20'),
    ('MediaItems', 'MediaItemsClassGenre', '100000 25000 1000'),
    ('MediaItems', 'MediaItemsClassAlbum', '100000 25000 10');

-- The fixed container tree. Keys 1 and 5 to 13 get their child counts from
-- the server's scans; the counts of 0, 2, 3 and 4 stay as delivered here.
BEGIN;
INSERT INTO MediaItems VALUES ( 0, -1, 'Root',           '', '', '', 3, 0, '5', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES ( 1,  0, 'All Media',      '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES ( 2,  0, 'Music',          '', '', '', 3, 0, '4', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES ( 3,  0, 'Pictures',       '', '', '', 3, 0, '1', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES ( 4,  0, 'Video',          '', '', '', 3, 0, '3', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES ( 5,  2, 'Albums',         '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES ( 6,  2, 'All Music',      '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES ( 7,  2, 'Artists',        '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES ( 8,  2, 'Genres',         '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES ( 9,  3, 'All Pictures',   '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES (10,  4, 'Actors',         '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES (11,  4, 'All Video',      '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES (12,  4, 'Genres',         '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
INSERT INTO MediaItems VALUES (13,  0, 'Shared Folders', '', '', '', 3, 0, '0', '', 0, '1900-01-01 00:00:00', 0);
COMMIT;
