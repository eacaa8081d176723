package com.varkol.qelm.validation;

import com.varkol.qelm.QELMError;

/** A validation error. */
public class QELMValidationError extends QELMError {
    private static final long serialVersionUID = 1L;

    public QELMValidationError(String message) {
        super(message);
    }
}
