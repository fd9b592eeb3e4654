#pragma once
// A device's request as the content server reads it: the request line, whether the
// connection stays open, and the Range field. The other fields and any body are read
// past, not kept: the server answers from these alone.

#include <optional>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

namespace qv {

class QVRequestParser : public boost::beast::http::basic_parser<true> {
  public:
    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string methodText;  // as sent
    std::string target;
    unsigned version = 11;
    std::optional<std::string> range;  // the first Range field

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb verb, string_view methodText, string_view target,
                         int version, error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                       error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view data, error_code&) override { return data.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
        return data.size();
    }
    void on_finish_impl(error_code&) override {}
};

}  // namespace qv
