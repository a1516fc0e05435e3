// A kept curl handle that posts one fixed JSON body to a path of a served
// stack on loopback, for the benchmarks of pushes through the whole front.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace bench {

class CurlPost {
 public:
  CurlPost(int port, std::string_view path, std::string body)
      : curl_(curl_easy_init()), body_(std::move(body)), url_("http://127.0.0.1:" + std::to_string(port)) {
    url_.append(path);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlPost::Keep);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
  }
  ~CurlPost() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  CurlPost(const CurlPost&) = delete;
  CurlPost& operator=(const CurlPost&) = delete;

  // True when the answer holds `want`.
  bool Post(std::string_view want) {
    answer_.clear();
    return curl_easy_perform(curl_) == CURLE_OK && answer_.find(want) != std::string::npos;
  }
  const std::string& Answer() const { return answer_; }

 private:
  static size_t Keep(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string url_;
  std::string answer_;
};

}  // namespace bench
