SELECT :a::b("), @c(`), x'41', 1 /* '*/, 'it''s' -- [
, fts3_tokenizer ('simple')
