-- The items table of the item database. The template Items.db is made from this file.
CREATE TABLE items (
    id TEXT,
    fileName TEXT,
    lastModified REAL,
    status INTEGER,
    size,
    path TEXT
);
CREATE INDEX items_id ON items (id);
