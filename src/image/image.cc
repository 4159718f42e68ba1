// Filled in by the implementation of this file.
