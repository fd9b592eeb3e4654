/*
 * Moves an organisation between a JSON answer, the keyed archive and printable text. The answer
 * nests the address in an object of its own, while the record and the archive keep its parts flat
 * beside the name. The two archive methods share their key strings, so a key changed in one must
 * change in the other, and sessions already stored still carry the old key.
 */
#include "daemon/account/QVCompany.h"

#include <fmt/format.h>

#include "daemon/account/KeyedArchive.h"
#include "daemon/account/QVJsonReading.h"
#include "daemon/account/QVRecordText.h"
#include "daemon/api/QVApiRequest.h"

namespace qv::account {

using namespace json_reading;
using record_text::describe;

QVCompany QVCompany::initWithDictionary(const nlohmann::json& dictionary) {
    // A dictionary that is not a JSON object ends here too, since member() answers null for it.
    const nlohmann::json* id = member(dictionary, "id");
    if (!id || id->is_null()) throw InvalidArgumentException("'id' is missing");
    QVCompany company;
    company.companyId = scalarValue(*id).integerValue();
    company.name = stringMember(dictionary, "name");
    // Without an "address" object this is an empty one, so the four reads below give none.
    const nlohmann::json& address = objectMember(dictionary, "address");
    company.streetName = stringMember(address, "address");
    company.postalCode = stringMember(address, "postal");
    company.city = stringMember(address, "city");
    company.country = stringMember(address, "country");
    return company;
}

QVCompany QVCompany::initWithCoder(KeyedUnarchiver& coder) {
    QVCompany company;
    // A missing key gives 0 here, where the JSON path throws.
    company.companyId = coder.decodeInt64("companyId");
    company.name = coder.decodeString("name");
    company.streetName = coder.decodeString("streetName");
    company.postalCode = coder.decodeString("postalCode");
    company.city = coder.decodeString("city");
    company.country = coder.decodeString("country");
    return company;
}

void QVCompany::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeInt64(companyId, "companyId");
    coder.encodeString(name, "name");
    coder.encodeString(streetName, "streetName");
    coder.encodeString(postalCode, "postalCode");
    coder.encodeString(city, "city");
    coder.encodeString(country, "country");
}

// The postal code is left out. Street "Kade 1", an empty city and country "NL" give "Kade 1, NL";
// with no parts the result is empty.
std::string QVCompany::getAddress() const {
    std::string out;
    for (const auto* part : {&streetName, &city, &country}) {
        if (!*part || (*part)->empty()) continue;
        if (!out.empty()) out += ", ";
        out += **part;
    }
    return out;
}

std::string QVCompany::description() const {
    return fmt::format(
        "<{}: {}, name: {}, id: {}, streetName: {}, postalCode: {}, city: {}, country: {}>",
        kClassName, fmt::ptr(this), describe(name), companyId, describe(streetName),
        describe(postalCode), describe(city), describe(country));
}

}  // namespace qv::account
