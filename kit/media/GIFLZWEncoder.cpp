#include "kit/media/GIFLZWEncoder.h"

#include "kit/core/Precondition.h"

#include <array>
#include <memory>

namespace KestruneKit::GIFLZWEncoder {
namespace {

constexpr quint32 emptySlot = 0xFFFFFFFF;
constexpr int tableSlots = 16384; // four times the 4,096 codes
constexpr int lastUsableCode = 4095;

// The working state of one compression. The table maps (prefix code, next index) to a code; a
// slot holds code + key x 4096 with key = prefix x 256 + index.
class State {
public:
    State(int minimumCodeSize, QByteArray& out)
        : m_minimumCodeSize(minimumCodeSize),
          m_clearCode(1u << minimumCodeSize),
          m_endCode(m_clearCode + 1),
          m_out(out)
    {
        m_table.fill(emptySlot);
        reset();
        m_out.append(static_cast<char>(minimumCodeSize));
    }

    void encode(std::span<const uchar> indices)
    {
        emitCode(m_clearCode);
        if (!indices.empty()) {
            quint32 prefix = indices[0];
            for (std::size_t i = 1; i < indices.size(); ++i) {
                const quint32 c = indices[i];
                const quint32 key = prefix * 256 + c;
                quint32 slot = (key ^ (prefix / 16)) & (tableSlots - 1);
                while (m_table[slot] != emptySlot && (m_table[slot] >> 12) != key) {
                    slot = (slot + 1) & (tableSlots - 1);
                }
                if (m_table[slot] != emptySlot) {
                    prefix = m_table[slot] & 0xFFF;
                    continue;
                }
                emitCode(prefix);
                if (!addCode()) {
                    m_table[slot] = m_lastCode + (key << 12);
                }
                prefix = c;
            }
            // The last data code, then the code a decoder assigns after reading it, so that the
            // end code goes out at the width the decoder expects.
            emitCode(prefix);
            addCode();
        }
        emitCode(m_endCode);
        if (m_bitCount > 0) {
            pushByte(static_cast<uchar>(m_accumulator & 0xFF));
            m_accumulator = 0;
            m_bitCount = 0;
        }
        flushBlock();
        m_out.append('\0');
    }

private:
    void reset()
    {
        m_codeWidth = m_minimumCodeSize + 1;
        m_lastCode = m_endCode;
        m_widthLimit = 1u << (m_minimumCodeSize + 1);
    }

    // Assigns the next code; true when the table was full and has been reset instead.
    bool addCode()
    {
        ++m_lastCode;
        if (m_lastCode == m_widthLimit) {
            ++m_codeWidth;
            m_widthLimit *= 2;
        }
        if (m_lastCode >= lastUsableCode) {
            emitCode(m_clearCode);
            reset();
            m_table.fill(emptySlot);
            return true;
        }
        return false;
    }

    void emitCode(quint32 code)
    {
        m_accumulator |= static_cast<quint64>(code) << m_bitCount;
        m_bitCount += m_codeWidth;
        while (m_bitCount >= 8) {
            pushByte(static_cast<uchar>(m_accumulator & 0xFF));
            m_accumulator >>= 8;
            m_bitCount -= 8;
        }
    }

    void pushByte(uchar byte)
    {
        m_block[m_blockLength++] = byte;
        if (m_blockLength == 255) {
            flushBlock();
        }
    }

    void flushBlock()
    {
        if (m_blockLength == 0) {
            return;
        }
        m_out.append(static_cast<char>(m_blockLength));
        m_out.append(reinterpret_cast<const char*>(m_block.data()), m_blockLength);
        m_blockLength = 0;
    }

    const int m_minimumCodeSize;
    const quint32 m_clearCode;
    const quint32 m_endCode;
    int m_codeWidth = 0;
    quint32 m_lastCode = 0;
    quint32 m_widthLimit = 0;
    std::array<quint32, tableSlots> m_table;
    quint64 m_accumulator = 0;
    int m_bitCount = 0;
    std::array<uchar, 255> m_block{};
    int m_blockLength = 0;
    QByteArray& m_out;
};

} // namespace

void encode(std::span<const uchar> indices, int minimumCodeSize, QByteArray& out)
{
    precondition(minimumCodeSize >= 2 && minimumCodeSize <= 8, "an LZW minimum code size of 2 to 8");
    auto state = std::make_unique<State>(minimumCodeSize, out);
    state->encode(indices);
}

} // namespace KestruneKit::GIFLZWEncoder
