/*
 * Builds the two prefixed messages and throws them, so no caller continues past a refusal.
 */
#include "state/byte_io.h"

namespace qmv::state_detail {

void refuse(const std::string& what) { throw std::invalid_argument("invalid model state: " + what); }

void refuse_save(const std::string& what) { throw std::invalid_argument("cannot save model: " + what); }

}  // namespace qmv::state_detail
