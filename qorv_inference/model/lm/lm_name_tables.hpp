// The language-model name constants, one table per provider class, in definition order.
// Rows: P(NAME, "value"), R(NAME, "value", year, month, day) for a retired model,
// S(NAME, "value", replacement) for a superseded one.
#pragma once

// Holds the model names as X-macro tables: a table emits nothing by itself and calls the macros
// passed as P, R and S once per row, so one list can feed several expansions. Headers such as
// google_lm.hpp hand a table to QORV_MODEL_NAME_CLASS. Every table takes all three parameters in
// the same order, even where it has no R or S row, so that callers can treat them alike. Rows are
// joined by a trailing backslash before comments are removed, so a line comment inside a table
// would swallow the rows after it.
#define QORV_ANTHROPIC_LM_TABLE(P, R, S)                  \
  P(CLAUDE_OPUS_5, "claude-opus-5")                       \
  P(CLAUDE_SONNET_5, "claude-sonnet-5")                   \
  P(CLAUDE_MYTHOS_5, "claude-mythos-5")                   \
  P(CLAUDE_FABLE_5, "claude-fable-5")                     \
  P(CLAUDE_OPUS_4_8, "claude-opus-4-8")                   \
  P(CLAUDE_OPUS_4_7, "claude-opus-4-7")                   \
  P(CLAUDE_OPUS_4_6, "claude-opus-4-6")                   \
  P(CLAUDE_SONNET_4_6, "claude-sonnet-4-6")               \
  P(CLAUDE_OPUS_4_5, "claude-opus-4-5")                   \
  P(CLAUDE_SONNET_4_5, "claude-sonnet-4-5")               \
  P(CLAUDE_HAIKU_4_5, "claude-haiku-4-5")                 \
  R(CLAUDE_OPUS_4_1, "claude-opus-4-1", 2026, 8, 1)       \
  R(CLAUDE_OPUS_4, "claude-opus-4-0", 2026, 6, 15)        \
  R(CLAUDE_SONNET_4, "claude-sonnet-4-0", 2026, 6, 15)

// Only P rows here; R and S stay in the parameter list so that this table can be passed wherever
// the others are.
#define QORV_DEEPSEEK_LM_TABLE(P, R, S)      \
  P(DEEPSEEK_V4_FLASH, "deepseek-v4-flash")  \
  P(DEEPSEEK_V4_PRO, "deepseek-v4-pro")

// The constants leave out the preview suffix: GEMINI_3_1_PRO stands for "gemini-3.1-pro-preview".
// Both S rows name a replacement that is itself the value of a P row here, GEMINI_3_5_FLASH_LITE
// and GEMINI_3_5_FLASH. The replacement is a plain string, so the compiler does not notice when
// that P row changes.
#define QORV_GOOGLE_LM_TABLE(P, R, S)                                                   \
  P(GEMINI_3_7_FLASH, "gemini-3.7-flash")                                               \
  P(GEMINI_3_6_FLASH, "gemini-3.6-flash")                                               \
  P(GEMINI_3_5_FLASH_CYBER, "gemini-3.5-flash-cyber")                                   \
  P(GEMINI_3_5_FLASH, "gemini-3.5-flash")                                               \
  P(GEMINI_3_5_FLASH_LITE, "gemini-3.5-flash-lite")                                     \
  P(GEMINI_3_1_PRO, "gemini-3.1-pro-preview")                                           \
  P(GEMINI_3_1_FLASH_IMAGE, "gemini-3.1-flash-image-preview")                           \
  S(GEMINI_3_1_FLASH_LITE, "gemini-3.1-flash-lite-preview", "gemini-3.5-flash-lite")    \
  P(GEMINI_3_PRO_IMAGE, "gemini-3-pro-image-preview")                                   \
  S(GEMINI_3_FLASH, "gemini-3-flash-preview", "gemini-3.5-flash")

// Dots in a value become underscores in its constant, so GPT_4_1 stands for "gpt-4.1". The chat
// constants leave out a suffix: GPT_5_2_CHAT stands for "gpt-5.2-chat-latest". A bare version such
// as GPT_5_6 is a row of its own beside the longer variants.
#define QORV_OPENAI_LM_TABLE(P, R, S)               \
  P(GPT_5_6_SOL, "gpt-5.6-sol")                     \
  P(GPT_5_6_TERRA, "gpt-5.6-terra")                 \
  P(GPT_5_6_LUNA, "gpt-5.6-luna")                   \
  P(GPT_5_6_CYBER, "gpt-5.6-cyber")                 \
  P(GPT_5_6, "gpt-5.6")                             \
  P(GPT_5_5_PRO, "gpt-5.5-pro")                     \
  P(GPT_5_5, "gpt-5.5")                             \
  P(GPT_5_4, "gpt-5.4")                             \
  P(GPT_5_4_PRO, "gpt-5.4-pro")                     \
  P(GPT_5_3_CHAT, "gpt-5.3-chat-latest")            \
  P(GPT_5_3_CODEX, "gpt-5.3-codex")                 \
  P(GPT_5_2, "gpt-5.2")                             \
  P(GPT_5_2_PRO, "gpt-5.2-pro")                     \
  P(GPT_5_2_CHAT, "gpt-5.2-chat-latest")            \
  P(GPT_5_2_CODEX, "gpt-5.2-codex")                 \
  P(GPT_5_1, "gpt-5.1")                             \
  P(GPT_5_1_CHAT, "gpt-5.1-chat-latest")            \
  P(GPT_5_1_CODEX, "gpt-5.1-codex")                 \
  P(GPT_5_1_CODEX_MAX, "gpt-5.1-codex-max")         \
  P(GPT_5_1_CODEX_MINI, "gpt-5.1-codex-mini")       \
  P(GPT_5, "gpt-5")                                 \
  P(GPT_5_PRO, "gpt-5-pro")                         \
  P(GPT_5_MINI, "gpt-5-mini")                       \
  P(GPT_5_NANO, "gpt-5-nano")                       \
  P(GPT_5_CHAT, "gpt-5-chat-latest")                \
  P(GPT_5_CODEX, "gpt-5-codex")                     \
  P(GPT_4_1, "gpt-4.1")                             \
  P(GPT_4_1_MINI, "gpt-4.1-mini")                   \
  P(GPT_4_1_NANO, "gpt-4.1-nano")                   \
  P(GPT_4O, "gpt-4o")                               \
  P(GPT_4O_MINI, "gpt-4o-mini")                     \
  P(O4_MINI, "o4-mini")                             \
  P(O4_MINI_DEEP_RESEARCH, "o4-mini-deep-research") \
  P(O3, "o3")                                       \
  P(O3_PRO, "o3-pro")                               \
  P(O3_MINI, "o3-mini")                             \
  P(O3_DEEP_RESEARCH, "o3-deep-research")           \
  P(O1, "o1")                                       \
  P(O1_PRO, "o1-pro")                               \
  P(O1_MINI, "o1-mini")

// Values carry an organisation prefix and mixed case, as in "aisingapore/Qwen-SEA-LION-v4-32B-IT",
// so changing the case of a constant does not give its value.
#define QORV_SEA_LION_LM_TABLE(P, R, S)                                      \
  P(QWEN_SEA_LION_V4_5_27B_IT, "aisingapore/Qwen-SEA-LION-v4.5-27B-IT")      \
  P(GEMMA_SEA_LION_V4_5_E2B_IT, "aisingapore/Gemma-SEA-LION-v4.5-E2B-IT")    \
  P(GEMMA_SEA_LION_V4_27B_IT, "aisingapore/Gemma-SEA-LION-v4-27B-IT")        \
  P(LLAMA_SEA_LION_V3_5_70B_R, "aisingapore/Llama-SEA-LION-v3.5-70B-R")      \
  P(LLAMA_SEA_LION_V3_70B_IT, "aisingapore/Llama-SEA-LION-v3-70B-IT")        \
  P(QWEN_SEA_LION_V4_32B_IT, "aisingapore/Qwen-SEA-LION-v4-32B-IT")

// The replacement field is free text: GROK_4_0709 gives "grok-4.5 / grok-4.6", two names in one
// string, which matches no single row. GROK_IMAGINE_IMAGE_PRO_IMAGE names the value of the row
// after it, which works because a string needs no earlier definition. Values cannot be derived
// from constants, since "grok-4.5" has a dot where "grok-4-1-fast-reasoning" has a hyphen, and
// GROK_4_20_REASONING leaves out the 0309 in its value.
#define QORV_XAI_LM_TABLE(P, R, S)                                                       \
  P(GROK_4_6, "grok-4.6")                                                                \
  P(GROK_4_5, "grok-4.5")                                                                \
  P(GROK_4_3, "grok-4.3")                                                                \
  P(GROK_BUILD_0_1, "grok-build-0.1")                                                    \
  S(GROK_IMAGINE_IMAGE_PRO_IMAGE, "grok-imagine-image-pro", "grok-imagine-image")        \
  P(GROK_IMAGINE_IMAGE, "grok-imagine-image")                                            \
  P(GROK_IMAGINE_VIDEO, "grok-imagine-video")                                            \
  P(GROK_4_20_REASONING, "grok-4.20-0309-reasoning")                                     \
  P(GROK_4_20_NON_REASONING, "grok-4.20-0309-non-reasoning")                             \
  P(GROK_4_20_MULTI_AGENT, "grok-4.20-multi-agent-0309")                                 \
  S(GROK_4_1_FAST_REASONING, "grok-4-1-fast-reasoning", "grok-4.5 / grok-4.6")           \
  S(GROK_4_1_FAST_NON_REASONING, "grok-4-1-fast-non-reasoning", "grok-4.5 / grok-4.6")   \
  S(GROK_4_FAST_REASONING, "grok-4-fast-reasoning", "grok-4.5 / grok-4.6")               \
  S(GROK_4_FAST_NON_REASONING, "grok-4-fast-non-reasoning", "grok-4.5 / grok-4.6")       \
  S(GROK_4_0709, "grok-4-0709", "grok-4.5 / grok-4.6")
