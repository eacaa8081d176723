package com.varkol.qelm.cache;

import com.varkol.qelm.QELMError;

/** A cache error. */
public class QELMCacheError extends QELMError {
    private static final long serialVersionUID = 1L;

    public QELMCacheError(String message) {
        super(message);
    }
}
