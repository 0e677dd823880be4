# The program against a real Icecast server, real listeners and a real terminal.
