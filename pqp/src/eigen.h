// Eigen decomposition of symmetric 3x3 matrices by cyclic Jacobi rotations.
#pragma once

#include "lanes.h"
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

/// JacobiEigenBatch in the given compiled copy: for three or four solves, AVX's four lanes where copy
/// covers AVX (only a copy in LaneCopies()), else the SSE2 lanes (the scalar solves in a build
/// without lanes); the same bits in each. For the tests of every copy.
void JacobiEigenBatchIn(LaneCopy copy, int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[]);

}  // namespace pqp::detail
