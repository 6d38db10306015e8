/*
 * Both output forms ignore the held text and write the REDACTED constant.
 */
#include "hlapi/secret.h"

#include <ostream>

#include "hlapi/log.h"

namespace hlapi {

std::ostream& operator<<(std::ostream& out, const Secret&) {
    return out << REDACTED;
}

void to_json(Value& json, const Secret&) {
    json = REDACTED;
}

}  // namespace hlapi
