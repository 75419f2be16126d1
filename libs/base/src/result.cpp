// The coded failure that carries params, out of line so that result.hpp needs no Boost.JSON.

#include "kovra/base/result.hpp"

#include <boost/json/object.hpp>

namespace kovra {

Error Error::coded(std::string_view code, std::string_view sentence, boost::json::object params) {
  return Error(std::string(code), std::string(sentence),
               std::make_shared<const boost::json::object>(std::move(params)));
}

}  // namespace kovra
