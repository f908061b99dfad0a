// A row's amount, discount x quantity x value, in one pass over the paths.
//
// The grouping is the row-by-row one, (discount[k] x quantity) x value[k],
// so a product is bit for bit what multiplying the scaled discount by the
// value gives; the value is only read (it may be the caller's own buffer).
#pragma once

#include <cstddef>

#include "core/value_vector.hpp"
#include "core/vector_view.hpp"

namespace morvik {

// The length of a product whose operands' lengths combine (see lengths_combine).
inline std::size_t combined_length(std::size_t left, std::size_t right) { return left == 1 ? right : left; }

// A fresh vector of the product; the lengths must combine.
ValueVector discounted_amount(const ValueVector& discount, double quantity, VectorView value);

// running += the product, stretching a single-value `running` when the
// product has more values. A single zero added to every path is skipped: it
// changes no value, at most the sign of a zero.
void add_discounted_amount(ValueVector& running, const ValueVector& discount, double quantity, VectorView value);

// The same sum from a product already made by discounted_amount: the same
// values, bit for bit, as add_discounted_amount of its operands.
void add_amount(ValueVector& running, const ValueVector& product);

}  // namespace morvik
