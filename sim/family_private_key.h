// SPDX-License-Identifier: MIT
#pragma once

// The private half of the programmer family key (the SDK carries the public
// half): only a simulated programmer may hold it.

namespace kestrel::sim {

inline constexpr const char* k_family_private_key =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvwIBADANBgkqhkiG9w0BAQEFAASCBKkwggSlAgEAAoIBAQCr5U10ACwiH2bG\n"
    "9BnlkFPM0yxXbs7zayv1kQG8nSewiNu4AUorLJ6cwkYFZa9cXa83b/gjFB75GmIL\n"
    "SgIu/jGX7nkHE0cEWAaxJCjtMlKXq09swX4XtuvdnQp0U2SnU2xcwfU9bV/PEdKo\n"
    "dRlgUQShaZUitCcN4zH8TbYD/WnK2oUL7ItypiUn7p93Y9CBA8mQpqXmeOOUn3oj\n"
    "FM2WshZY5AwnwXb3h3XrwXSdxr6gbqHSBzsgGC+nlaGyGRklnQYisrHJlJLEmRcR\n"
    "h+AEPU3suQ5OJmAFCxbvByyOJGt3F3b4Vzy4GJQ9qlk08JH0xsbl1El0OxuQrJ6X\n"
    "gtVJuMg3AgMBAAECggEAAg7v96lVABd4GkswMnb2eFNz9S0AI991XIgfBOckdH4T\n"
    "2Ikv83nuzgaa/D5tK8ZGv3t+ubwB+s6C1j4aZZcxcF5oCO/BH/soZVs6yqFmZmMB\n"
    "/01LDGjqPBA4YLpI6ebSqlPzDJlbDcd70smU+rVx6x3S6beSNNDurt1isPLwlohn\n"
    "zuR+c1rJKSvZjpkq7aGNnwyjSve9QeVgHtuB11wSTbYX5aaWs/BRN7Nsx3zm+D7o\n"
    "/a77Um36JcQJqNPamNvW9I1MtpK3bqii4tm6WQ11t11P90emOeT326fBdSBVcmle\n"
    "6Nk8TUQYxEPRp5l2x62S/MzV5mFsiY4rjEyOI+B9LQKBgQDtwmhj6D6rjgj4d9j0\n"
    "MKbmi0VddB+hlutvMbb3zcHA6aDYigs2O6yqfnxy6hHQjPrSHlDuD3DswRVWs7iD\n"
    "SLZ8wvZrDQoITGYnWJ30M/hbbOKuG4eTReKJJ9nnuqp+03MXivooye7J0ABOfECr\n"
    "j9EbtF3nCLPT89ZtsNcrBro4MwKBgQC5FVUiHtyzFTDS8eja8blZyG9tQ2V19LX7\n"
    "1uFG7QkPy0blXYHbTkB6aWVA80JCORI39hgehZbyhMtxoOFz46bo71k3m/Fkx0Wl\n"
    "dYkc6i3L4PwY/8fbY+Wp0E5oY5apVny99P+fn994FVSwChp64hDdQNoj011bD8T8\n"
    "2QXh5yU77QKBgQCgrK2hPrUDeKQlTdDHDQ3tZRcGVdB+giAu79jnVBxpAzmYvIlh\n"
    "KCjCu2HcwsQxPOTQFH66sqKszLtf8WpzBjOU0qh2pcQu4XpzgpaUDn77QfVale4k\n"
    "H6k86TqAOIy50qnHsjrmT7jYl4FtiNinWDSHVXfUBvSH+xPg4w413IECMwKBgQC3\n"
    "ATnheASfameRXLLysiqkdQSAVDChdmru7eRoPf5EyKl8J347+17T6xy8IQu18Tpr\n"
    "bQEiRNMhT17eJsZl0YZ7MhbUXnRMQqFB3jrKBV9tBTQf/+F8s4Ul6JtuqnIRVDwZ\n"
    "k4OiMPFEikrnmcXfFWK5cuN+owLfBHOx02D2opf1bQKBgQC5YEvCVjVT89nksDVC\n"
    "4vMD6UYDp6foeQBatECEoTmr1G105p0fzkot20HAxahW3+fXo+3i/p4FMrZDNiPA\n"
    "tmmW11fV5m4rAPPsDnfKBW9k7aUhn9D3lyPnFNHVTMzAI5W1zU2sXGqsgghCt8MX\n"
    "P+oybxH0krK0q/zzVTmGXw6bxA==\n"
    "-----END PRIVATE KEY-----\n"
    ;

}  // namespace kestrel::sim
