// line_reader
