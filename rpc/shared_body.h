#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "rpc/rpc_message.h"

namespace dev::rpc {

// An HTTP body of shared text pieces, sent one after the other without
// being joined: answers that carry the same large text (a block's JSON form)
// hold one copy of it between them. Only for writing.
struct SharedBody {
    using value_type = AnswerText;

    static std::uint64_t size(const value_type& pieces) {
        std::uint64_t total = 0;
        for (const auto& piece : pieces) total += piece->size();
        return total;
    }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& pieces)
            : m_pieces(pieces) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        // The next piece, and whether more follow.
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            while (m_next < m_pieces.size() && m_pieces[m_next]->empty()) ++m_next;
            if (m_next == m_pieces.size()) return boost::none;
            const std::string& piece = *m_pieces[m_next++];
            return std::make_pair(const_buffers_type(piece.data(), piece.size()),
                                  m_next < m_pieces.size());
        }

    private:
        const value_type& m_pieces;
        std::size_t m_next = 0;
    };
};

}  // namespace dev::rpc
