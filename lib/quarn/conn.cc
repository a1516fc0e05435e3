/*
 * Puts message reading and writing on top of a byte stream and joins both behind one closable
 * connection. The reader and writer each hold the stream twice: directly for Close, and through a
 * buffer for the data. A conn passes calls to them and turns failures that come from closing into
 * ErrClosed. NewConnSize must set the weak self reference before Listen, which copies it into the
 * stream's error callback.
 */
#include <atomic>

#include "lib/quarn/quarn.h"

namespace lib::quarn {

namespace {

Error ErrReaderClosed() { return NewError("closed"); }

class reader final : public Reader {
 public:
  // reader_ is declared before bufioReader_ and so copies s before it is moved away; swapping the
  // two members would leave reader_ empty.
  reader(StreamPtr s, size_t size) : reader_(s), bufioReader_(std::move(s), size) {}

  Error Close() override {
    // The exchange lets just one caller through to the stream; later calls return no error.
    if (closed_.exchange(true)) return {};
    return reader_->Close();
  }

  Result<MessagePtr> ReadQuarn() override {
    if (closed_) return Fail(ErrReaderClosed());
    // Progress lives in this message, so a call that gets only some of the bytes loses nothing and
    // the next one goes on from there.
    if (!parsingMsg_) parsingMsg_ = std::make_shared<Message>();
    if (auto err = parsingMsg_->Read(bufioReader_)) return Fail(err);
    // A null message without an error means "not yet": the caller calls again.
    if (!parsingMsg_->IsComplete()) return MessagePtr();
    // Hands the message over and empties the slot, so the next call starts a new one.
    return std::exchange(parsingMsg_, nullptr);
  }

 private:
  std::atomic<bool> closed_{false};
  StreamPtr reader_;
  BufReader bufioReader_;
  MessagePtr parsingMsg_;  // kept between calls until complete
};

class writer final : public Writer {
 public:
  writer(StreamPtr s, size_t size) : writer_(s), bufioWriter_(std::move(s), size) {}

  Error Close() override {
    if (closed_.exchange(true)) return {};
    return writer_->Close();
  }

  Error WriteQuarn(const Message& m) override {
    if (closed_) return ErrReaderClosed();
    return m.Write(bufioWriter_);
  }

 private:
  std::atomic<bool> closed_{false};
  StreamPtr writer_;
  BufWriter bufioWriter_;
};

class conn final : public Conn {
 public:
  conn(StreamPtr s, size_t size)
      : l_(NewLogger("conn")),
        reader_(NewReader(s, size)),
        writer_(NewWriter(s, size)) {
    // Captures the two halves rather than this, so the handler does not depend on the conn's
    // lifetime. Both close the same stream, which therefore gets two Close calls; the reader's
    // error takes precedence.
    closer_.SetCloseHandler([r = reader_, w = writer_]() -> Error {
      auto rerr = r->Close();
      auto werr = w->Close();
      return rerr ? rerr : werr;
    });
  }

  // After construction: the stream's errors surface here.
  void Listen(const StreamPtr& s) {
    auto c = std::dynamic_pointer_cast<lib::close::Closer>(s);
    if (!c) return;
    // The conn holds the stream through its reader and writer, so a strong reference in the
    // stream's callback would form a cycle and keep both alive.
    std::weak_ptr<conn> weak = self_;
    auto l = l_;
    c->SetErrorCallback([weak, l](const Error& err) {
      l->Warnf("rw error %v", err);
      if (auto self = weak.lock()) self->Report(err);
    });
  }
  // Cannot be done in the constructor, where no shared_ptr owns the object yet.
  void SetSelf(const std::shared_ptr<conn>& self) { self_ = self; }

  Error Close() override { return closer_.Close(); }
  bool IsClosed() const override { return closer_.IsClosed(); }
  lib::close::Unsubscribe OnClose(lib::close::CloseCallback cb) override { return closer_.OnClose(std::move(cb)); }
  lib::close::Unsubscribe OnError(lib::close::ErrorCallback cb) override { return closer_.OnError(std::move(cb)); }
  void SetCloseCallback(lib::close::CloseCallback cb) override { closer_.SetCloseCallback(std::move(cb)); }
  void SetErrorCallback(lib::close::ErrorCallback cb) override { closer_.SetErrorCallback(std::move(cb)); }
  void Report(const Error& err) override { closer_.Report(err); }

  Result<MessagePtr> ReadQuarn() override {
    if (closer_.IsClosed()) return Fail(lib::close::ErrClosed());
    auto m = reader_->ReadQuarn();
    // A close during the read can surface as some other stream error; checking again afterwards
    // reports it as ErrClosed. Other errors, the end of the stream among them, pass unchanged.
    if (!m && (closer_.IsClosed() || Is(m.error(), lib::close::ErrClosed()))) return Fail(lib::close::ErrClosed());
    return m;
  }

  Error WriteQuarn(const Message& m) override {
    if (closer_.IsClosed()) return lib::close::ErrClosed();
    auto err = writer_->WriteQuarn(m);
    // As in ReadQuarn, a write that fails because of a close reports ErrClosed.
    if (err && (closer_.IsClosed() || Is(err, lib::close::ErrClosed()))) return lib::close::ErrClosed();
    return err;
  }

 private:
  lib::close::CloserImpl closer_;
  LoggerPtr l_;
  ReaderPtr reader_;
  WriterPtr writer_;
  std::weak_ptr<conn> self_;
};

}  // namespace

ReaderPtr NewReader(StreamPtr s, size_t size) { return std::make_shared<reader>(std::move(s), size); }
WriterPtr NewWriter(StreamPtr s, size_t size) { return std::make_shared<writer>(std::move(s), size); }

ConnPtr NewConnSize(StreamPtr s, size_t size) {
  auto c = std::make_shared<conn>(s, size);
  c->SetSelf(c);
  c->Listen(s);
  return c;
}

}  // namespace lib::quarn
