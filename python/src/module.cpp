// The proximity library for Python: meshes from numpy arrays or OBJ files, the single queries and
// the batches over pose arrays, and a description of the library build the module links.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "pqp/build_info.h"

namespace py = pybind11;

PYBIND11_MODULE(_proximity, m) {
  m.doc() = "Proximity queries between rigid triangle meshes: collision, distance and clearance.";

  // The library's own version: the package has no other.
  m.attr("__version__") = pqp::GetBuildInfo().version;
  m.def(
      "build_info",
      [] {
        const pqp::BuildInfo info = pqp::GetBuildInfo();
        py::dict out;
        out["version"] = info.version;
        out["lanes"] = py::cast(info.lanes);
        out["selected"] = py::cast(info.selected);
        out["tbb"] = info.thread_pool;
        return out;
      },
      "The library build this module runs: {'version': str, 'lanes': the kernel copies compiled in ('scalar', "
      "or 'sse2' with 'avx2' and 'avx' where built), 'selected': the copies this process runs on this CPU "
      "(PQP_LANES=sse2 keeps the SSE2 ones), 'tbb': whether the batches run on oneTBB's threads}. The answers "
      "are the same bits whatever it says.");

  proximity::BindMeshes(m);
  proximity::BindQueries(m);
  proximity::BindScenes(m);
  proximity::BindPoints(m);
  proximity::BindPenetration(m);
}
