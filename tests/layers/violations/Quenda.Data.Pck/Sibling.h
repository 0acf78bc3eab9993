// A header of the archive library's own.
