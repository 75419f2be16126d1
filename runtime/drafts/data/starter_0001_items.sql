-- This is the Studio's data. Each later change of the schema is a new file (0002_..., 0003_...);
-- a migration that has run is never edited.
CREATE TABLE items (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 200),
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
