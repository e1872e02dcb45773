// Implemented by its owner.
