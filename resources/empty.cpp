// Stands in while the resource folders are empty, so the library always has a source.
