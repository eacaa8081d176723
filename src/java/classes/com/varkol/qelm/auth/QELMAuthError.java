package com.varkol.qelm.auth;

import com.varkol.qelm.QELMError;

/** An authentication error. */
public class QELMAuthError extends QELMError {
    private static final long serialVersionUID = 1L;

    public QELMAuthError(String message) {
        super(message);
    }
}
