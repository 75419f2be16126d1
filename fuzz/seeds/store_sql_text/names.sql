SELECT * FROM t WHERE a IN (SELECT b FROM t) AND "a" = [b] || `a`
