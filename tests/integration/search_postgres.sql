-- messages table
CREATE TABLE messages (
  id int PRIMARY KEY,
  data text NOT NULL,  -- the payload as stored, sealed at its JSON paths
  words tsvector,      -- BuildTsvector, type TSQUERY_TYPE_WORDS
  spelling tsvector,   -- BuildTsvector, type TSQUERY_TYPE_SPELLING
  tokens text[]        -- TokenizeContent
);

-- words index
CREATE INDEX messages_words ON messages USING gin (words);

-- spelling index
CREATE INDEX messages_spelling ON messages USING gin (spelling);

-- tokens index
CREATE INDEX messages_tokens ON messages USING gin (tokens);

-- store a message
INSERT INTO messages (id, data, words, spelling, tokens)
VALUES ($1, $2, $3::tsvector, $4::tsvector, $5::text[]);

-- search by words
SELECT id FROM messages WHERE words @@ $1::tsquery ORDER BY id;

-- search by spelling
SELECT id FROM messages WHERE spelling @@ $1::tsquery ORDER BY id;

-- search by tokens
SELECT id FROM messages WHERE tokens && $1::text[] ORDER BY id;

-- fetch a hit
SELECT data FROM messages WHERE id = $1;

-- rebuild after a rotation
UPDATE messages
SET data = $2, words = $3::tsvector, spelling = $4::tsvector, tokens = $5::text[]
WHERE id = $1;
