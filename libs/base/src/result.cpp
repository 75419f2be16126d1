// The coded failure that carries params, out of line so that result.hpp needs no Boost.JSON.

#include "kovra/base/result.hpp"

#include <boost/json/object.hpp>

namespace kovra {

Error Error::coded(Code code, std::string_view sentence, boost::json::object params) {
  return Error(std::string(code.text()), std::string(sentence),
               std::make_shared<const boost::json::object>(std::move(params)));
}

void Error::Code::not_a_code_word() {}

}  // namespace kovra
