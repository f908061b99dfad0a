"""The base layer: times, errors, the method table, frames, small texts and
the deprecation helper. It imports no other layer of the package."""
