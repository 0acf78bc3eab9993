// A header the updater shares with the launcher.
