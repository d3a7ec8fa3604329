// Placeholder so that an empty directory still makes a library.
