// Form bodies: multipart forms (parts beyond the memory budget go to
// unlinked temporary files) and URL-encoded forms, and the form decoding of
// query strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/http/request.h"
#include "lib/result.h"

namespace spec::runtime {

// Name and value pairs in the order sent.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// Form-decodes a query or URL-encoded body: "+" is a blank, "%2B" a plus.
// Pairs with a broken escape are skipped.
FormValues ParseQuery(std::string_view raw);
// Every value of name, in order.
std::vector<std::string> ValuesOf(const FormValues& values, std::string_view name);

// One uploaded file of a multipart form.
class FormFile {
 public:
  class Data;
  FormFile(std::string filename, std::vector<server::http::HeaderField> header, int64_t size,
           std::shared_ptr<const Data> data);
  ~FormFile();

  // The file name the client gave; it is never used as a path here.
  const std::string& Filename() const { return filename_; }
  // The part's own headers.
  const std::vector<server::http::HeaderField>& Header() const { return header_; }
  int64_t Size() const { return size_; }
  // True when the content was spooled to a temporary file.
  bool OnDisk() const;
  // A reader from the first byte; readers are independent of each other and
  // the content stays until the last of them and this file are gone.
  server::http::BodyReaderPtr Open() const;

 private:
  std::string filename_;
  std::vector<server::http::HeaderField> header_;
  int64_t size_;
  std::shared_ptr<const Data> data_;
};
using FormFilePtr = std::shared_ptr<const FormFile>;

struct MultipartForm {
  FormValues values;
  std::map<std::string, std::vector<FormFilePtr>> files;
};

struct FormOptions {
  // Bytes of the form kept in memory, as much as the server keeps of a body
  // (one per worker at once); the rest of the files goes to disk.
  size_t max_memory = size_t{1} << 20;
  size_t max_parts = 64;
  // Bytes of the whole form; the server's body cap limits it as well.
  size_t max_total = size_t{256} << 20;
  // Where the private directory of the temporary files is made; "" takes
  // TMPDIR, else /tmp.
  std::string temp_root;
};

// Reads a multipart form with the given boundary from body. Failures carry
// the reader's own text ("multipart: ...").
lib::Result<MultipartForm> ParseMultipartForm(server::http::BodyReader& body,
                                              std::string_view boundary,
                                              const FormOptions& options = {});

}  // namespace spec::runtime
