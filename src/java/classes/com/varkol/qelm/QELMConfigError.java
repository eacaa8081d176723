package com.varkol.qelm;

/** A configuration error. */
public class QELMConfigError extends QELMError {
    private static final long serialVersionUID = 1L;

    public QELMConfigError(String message) {
        super(message);
    }
}
