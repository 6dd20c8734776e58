// A file left in a folder that is no library.
