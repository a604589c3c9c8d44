// write
