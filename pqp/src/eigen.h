// Eigen decomposition of symmetric 3x3 matrices by cyclic Jacobi rotations.
#pragma once

#include "pqp/math.h"

namespace pqp::detail {

/// Eigenvectors of the symmetric matrix A (upper triangle read) as the columns of V, eigenvalues in d,
/// unsorted. A's elements above the diagonal are used as working storage. Returns false, with a
/// message on stderr and V and d unwritten, when 50 sweeps do not converge (e.g. a NaN input).
bool JacobiEigen(Mat3& V, Real d[3], Mat3& A);

/// Two independent JacobiEigen solves interleaved, so that each one's work fills the other's waits;
/// each has the outputs, the spent A, the success flag and the message on failure that it would have
/// alone.
void JacobiEigenPair(Mat3& V1, Real d1[3], Mat3& A1, bool& ok1, Mat3& V2, Real d2[3], Mat3& A2, bool& ok2);

/// Up to four independent JacobiEigen solves side by side (count from 1 to 4): solve i reads *A[i] and
/// writes *V[i], d[i] and ok[i] as JacobiEigen(*V[i], d[i], *A[i]) would, message on failure included.
void JacobiEigenBatch(int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[]);

/// JacobiEigenBatch in the SSE2 lanes (wide false) or, for three or four solves, in AVX's (wide true,
/// only where HasWideEigenLanes()); the same bits either way. For the tests of both.
void JacobiEigenBatchIn(int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[], bool wide);

/// Whether this build and CPU have the AVX lanes of JacobiEigenBatch.
bool HasWideEigenLanes();

}  // namespace pqp::detail
