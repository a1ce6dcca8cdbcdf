// The local HTTP server task (filled in with the server).
