# Hostile playlists, odd files and misbehaving servers.
