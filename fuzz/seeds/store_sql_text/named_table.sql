CREATE TABLE fts3_tokenizer(a); INSERT INTO "fts3_tokenizer"(a) VALUES(1); CREATE INDEX i ON [fts3_tokenizer](a);
