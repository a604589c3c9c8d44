// Archives built by Python's tarfile, for tests that need entries no tree
// on disk gives: duplicates, odd orders, names that must be refused.
#pragma once

#include <string>

namespace clitest {

// A Python script that builds `archive` with tarfile. The body sees
// `tarfile`, `io`, `os`, `out` (an open TarFile in `format`: PAX, GNU or
// USTAR), `reg(name, data, **attrs)` and `add(kind, name, **attrs)`.
inline std::string tarfile_script(const std::string& archive, const std::string& body,
                                  const std::string& format = "PAX")
{
    return "import tarfile, io, os\n"
           "out = tarfile.open('" + archive + "', 'w', format=tarfile." + format + "_FORMAT)\n"
           "def attrs(ti, kw):\n"
           "    ti.mtime = kw.pop('mtime', 978307200)\n"
           "    ti.uname = kw.pop('uname', 'alice'); ti.gname = kw.pop('gname', 'staff')\n"
           "    ti.uid = kw.pop('uid', 1000); ti.gid = kw.pop('gid', 100)\n"
           "    for k, v in kw.items(): setattr(ti, k, v)\n"
           "def reg(name, data=b'', **kw):\n"
           "    ti = tarfile.TarInfo(name); ti.size = len(data); ti.mode = kw.pop('mode', 0o644)\n"
           "    attrs(ti, kw); out.addfile(ti, io.BytesIO(data))\n"
           "def add(kind, name, **kw):\n"
           "    ti = tarfile.TarInfo(name); ti.type = kind; ti.mode = kw.pop('mode', 0o755)\n"
           "    attrs(ti, kw); out.addfile(ti)\n" +
           body + "\nout.close()\n";
}

} // namespace clitest
