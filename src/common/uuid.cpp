#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/context.h"

namespace vorla {

std::string NewUUID() {
  try {
    // random_generator draws from the operating system's CSPRNG.
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (...) {
    return "";
  }
}

}  // namespace vorla
