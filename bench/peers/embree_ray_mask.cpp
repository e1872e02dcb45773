// Preloaded into the Python process that benchmarks Open3D's RaycastingScene (bench/point_bench.py),
// never linked into anything of this library.
//
// Why it exists: Debian's libembree3 (3.13.5) is built with ray masks enabled, and Debian's Open3D
// (0.16.1) hands Embree its rays with the mask left 0. A ray meets a geometry only where the ray's mask
// and the geometry's share a bit, so every ray of Open3D misses: cast_rays answers inf, count_intersections
// 0, and the signed distance and occupancy, which take their sign from counting one ray's crossings, call
// every point outside. (rtcPointQuery, behind compute_distance, has no mask and works.) Open3D reaches
// Embree's rays through exactly two entry points, rtcIntersect1M and rtcOccluded1M; this library defines
// both, sets every ray's mask to all ones (the geometries keep Embree's default mask of all ones) and calls
// Embree's own function. That is one 32-bit store per ray on top of Open3D's work.
//
// Python loads its extensions RTLD_LOCAL, so RTLD_NEXT from here does not see Embree; the real functions
// are looked up in the Embree that the process has already loaded, by its soname.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

// Embree 3's RTCRay (rtcore_ray.h), the first member of RTCRayHit and the whole of the rays that
// rtcOccluded1M takes; only the mask's place in it matters here.
struct EmbreeRay {
  float org_x, org_y, org_z, tnear;
  float dir_x, dir_y, dir_z, time;
  float tfar;
  unsigned int mask, id, flags;
};
static_assert(offsetof(EmbreeRay, mask) == 36, "Embree 3's RTCRay keeps its mask at byte 36");

using RaysFunction = void (*)(void* scene, void* context, void* rays, unsigned int count, std::size_t byte_stride);

// Resolved on first use, when Open3D has loaded Embree; two threads resolving it at once store the same
// address.
RaysFunction Real(std::atomic<RaysFunction>& slot, const char* name) {
  RaysFunction f = slot.load(std::memory_order_acquire);
  if (f) return f;
  void* embree = dlopen("libembree3.so.3", RTLD_LAZY | RTLD_NOLOAD);
  if (embree) f = reinterpret_cast<RaysFunction>(dlsym(embree, name));
  if (!f) {
    // Nothing sensible can be answered without Embree: a silent miss is what this library exists to end.
    std::fprintf(stderr, "embree_ray_mask: %s not found in the loaded libembree3.so.3\n", name);
    std::abort();
  }
  slot.store(f, std::memory_order_release);
  return f;
}

void OpenMasks(void* rays, unsigned int count, std::size_t byte_stride) {
  char* base = static_cast<char*>(rays);
  for (unsigned int i = 0; i < count; ++i) reinterpret_cast<EmbreeRay*>(base + i * byte_stride)->mask = ~0u;
}

std::atomic<RaysFunction> real_intersect{nullptr};
std::atomic<RaysFunction> real_occluded{nullptr};

}  // namespace

extern "C" {

/// Embree's rtcIntersect1M with every ray's mask set to all ones first.
__attribute__((visibility("default"))) void rtcIntersect1M(void* scene, void* context, void* rayhits,
                                                           unsigned int count, std::size_t byte_stride) {
  OpenMasks(rayhits, count, byte_stride);
  Real(real_intersect, "rtcIntersect1M")(scene, context, rayhits, count, byte_stride);
}

/// Embree's rtcOccluded1M with every ray's mask set to all ones first.
__attribute__((visibility("default"))) void rtcOccluded1M(void* scene, void* context, void* rays, unsigned int count,
                                                          std::size_t byte_stride) {
  OpenMasks(rays, count, byte_stride);
  Real(real_occluded, "rtcOccluded1M")(scene, context, rays, count, byte_stride);
}

}  // extern "C"
