// Keeps the peer library non-empty while it has no launchers.
