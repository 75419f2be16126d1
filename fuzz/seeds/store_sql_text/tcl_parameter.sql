CREATE TABLE tb(n TEXT, p); SELECT $a('); ALTER TABLE tb ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(n, p)) <> 'x');
