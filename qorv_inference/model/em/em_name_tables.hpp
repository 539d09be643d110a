// The embedding-model name constants, one table per provider class, in definition order.
// Rows: P(NAME, "value") and S(NAME, "value", replacement) for a superseded model.
#pragma once

// Each table is a macro that takes three row generators and applies one of them per row.
// QORV_MODEL_NAME_CLASS expands a table twice, first into constants and then into CONSTANT_NAMES,
// so a row added here reaches both in the same order. No row here uses R, but the parameter has to
// stay because the class macro passes three generators. Rows have no separators of their own,
// since the generators supply the semicolon or comma.
#define QORV_COHERE_EM_TABLE(P, R, S)                               \
  P(EMBED_V4_0, "embed-v4.0")                                       \
  P(EMBED_ENGLISH_V3_0, "embed-english-v3.0")                       \
  P(EMBED_ENGLISH_LIGHT_V3_0, "embed-english-light-v3.0")           \
  P(EMBED_MULTILINGUAL_V3_0, "embed-multilingual-v3.0")             \
  P(EMBED_MULTILINGUAL_LIGHT_V3_0, "embed-multilingual-light-v3.0")

// The replacement goes only into the warning text and does not redirect the read:
// TEXT_EMBEDDING_005 still yields "text-embedding-005", with the reason "Superseded by
// gemini-embedding-001." The first two S rows share one value but warn separately, because
// warnings are keyed by constant name and not by value.
#define QORV_GOOGLE_EM_TABLE(P, R, S)                                                             \
  P(GEMINI_EMBEDDING_001, "gemini-embedding-001")                                                 \
  S(GEMINI_EMBEDDING_2, "gemini-embedding-2-preview", "gemini-embedding-001")                     \
  S(GEMINI_EMBEDDING_2_PREVIEW, "gemini-embedding-2-preview", "gemini-embedding-001")             \
  S(TEXT_EMBEDDING_005, "text-embedding-005", "gemini-embedding-001")                             \
  S(TEXT_MULTILINGUAL_EMBEDDING_002, "text-multilingual-embedding-002", "gemini-embedding-001")

// The three rows naming JINA_EMBEDDINGS_V5_TEXT_SMALL take its value, defined before them.
#define QORV_JINA_EM_TABLE(P, R, S)                                                              \
  P(JINA_EMBEDDINGS_V5_TEXT_SMALL, "jina-embeddings-v5-text-small")                              \
  P(JINA_EMBEDDINGS_V5_TEXT_NANO, "jina-embeddings-v5-text-nano")                                \
  P(JINA_EMBEDDINGS_V5_OMNI_SMALL, "jina-embeddings-v5-omni-small")                              \
  P(JINA_EMBEDDINGS_V5_OMNI_NANO, "jina-embeddings-v5-omni-nano")                                \
  P(JINA_EMBEDDINGS_V4, "jina-embeddings-v4")                                                    \
  S(JINA_EMBEDDINGS_V3, "jina-embeddings-v3", JINA_EMBEDDINGS_V5_TEXT_SMALL.value())             \
  S(JINA_EMBEDDINGS_V2_BASE_EN, "jina-embeddings-v2-base-en",                                    \
    JINA_EMBEDDINGS_V5_TEXT_SMALL.value())                                                       \
  S(JINA_EMBEDDINGS_V2_BASE_CODE, "jina-embeddings-v2-base-code",                                \
    JINA_EMBEDDINGS_V5_TEXT_SMALL.value())                                                       \
  P(JINA_CLIP_V2, "jina-clip-v2")                                                                \
  S(JINA_CLIP_V1, "jina-clip-v1", "jina-clip-v2")                                                \
  P(JINA_CODE_EMBEDDINGS_1_5B, "jina-code-embeddings-1.5b")                                      \
  P(JINA_CODE_EMBEDDINGS_0_5B, "jina-code-embeddings-0.5b")                                      \
  P(JINA_COLBERT_V2, "jina-colbert-v2")                                                          \
  S(JINA_COLBERT_V1_EN, "jina-colbert-v1-en", "jina-colbert-v2")

// A replacement written as a literal leaves the row free to stand anywhere; one that reads another
// constant's value() must come after that constant's row.
#define QORV_OPENAI_EM_TABLE(P, R, S)                                       \
  P(TEXT_EMBEDDING_3_SMALL, "text-embedding-3-small")                       \
  P(TEXT_EMBEDDING_3_LARGE, "text-embedding-3-large")                       \
  S(TEXT_EMBEDDING_ADA_002, "text-embedding-ada-002", "text-embedding-3-small")

// A table needs at least one row, because CONSTANT_NAMES takes its size from the rows and an array
// cannot be empty.
#define QORV_TWELVELABS_EM_TABLE(P, R, S) P(MARENGO_3_0, "marengo3.0")

// Lines are joined before comments are stripped, so a double-slash comment inside a table would
// swallow the rows after it; only the block form works there. The last row carries no backslash,
// and a row appended after it needs one added to the line above.
#define QORV_VOYAGE_EM_TABLE(P, R, S)                             \
  P(VOYAGE_4_LARGE, "voyage-4-large")                             \
  P(VOYAGE_4, "voyage-4")                                         \
  P(VOYAGE_4_LITE, "voyage-4-lite")                               \
  P(VOYAGE_4_NANO, "voyage-4-nano")                               \
  P(VOYAGE_CONTEXT_4, "voyage-context-4")                         \
  P(VOYAGE_MULTIMODAL_3_5, "voyage-multimodal-3.5")               \
  P(VOYAGE_CODE_4, "voyage-code-4")                               \
  P(VOYAGE_CODE_3, "voyage-code-3")                               \
  S(VOYAGE_CONTEXT_3, "voyage-context-3", "voyage-context-4")     \
  S(VOYAGE_CODE_2, "voyage-code-2", "voyage-code-3")              \
  P(VOYAGE_FINANCE_2, "voyage-finance-2")                         \
  P(VOYAGE_LAW_2, "voyage-law-2")
