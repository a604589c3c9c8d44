// pathmatch
