/*
 * Copies the parts of a request that the server needs out of the parser's callbacks, since the
 * views passed in are not guaranteed to outlive the call.
 */
#include "daemon/server/QVRequestParser.h"

namespace qv {

void QVRequestParser::on_request_impl(boost::beast::http::verb verb, string_view text,
                                      string_view requestTarget, int requestVersion, error_code&) {
    method = verb;
    methodText.assign(text.data(), text.size());
    target.assign(requestTarget.data(), requestTarget.size());
    version = static_cast<unsigned>(requestVersion);
}

void QVRequestParser::on_field_impl(boost::beast::http::field name, string_view, string_view value,
                                    error_code&) {
    // A repeated Range field is ignored; the first one counts.
    if (name == boost::beast::http::field::range && !range)
        range.emplace(value.data(), value.size());
}

}  // namespace qv
