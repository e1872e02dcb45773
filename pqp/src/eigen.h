// Eigen decomposition of symmetric 3x3 matrices by cyclic Jacobi rotations.
#pragma once

#include "pqp/math.h"

/// Eigenvectors of the symmetric matrix A (upper triangle read) as the columns of V, eigenvalues in d,
/// unsorted. A's elements above the diagonal are used as working storage. Returns false, with a
/// message on stderr and V and d unwritten, when 50 sweeps do not converge (e.g. a NaN input).
bool JacobiEigen(Mat3& V, Real d[3], Mat3& A);
