// cmdline
