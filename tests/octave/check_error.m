function failures = check_error(failures, what, identifier, nlhs, arguments)
  % check_error  Records a failure unless mex_tarnwick(arguments{:}), asked
  % for nlhs outputs, raises an error with this identifier whose message
  % names the command.
  try
    if nlhs == 0
      mex_tarnwick(arguments{:});
    else
      outputs = cell(1, nlhs);
      [outputs{:}] = mex_tarnwick(arguments{:});
    end
    failures = check(failures, false, sprintf("%s: no error, expected %s", what, identifier));
  catch err
    failures = check(failures, strcmp(err.identifier, identifier), ...
                     sprintf("%s: got %s (%s), expected %s", what, err.identifier, err.message, identifier));
    failures = check(failures, ~isempty(strfind(err.message, [arguments{1} ": "])), ...
                     sprintf("%s: the message does not name the command: %s", what, err.message));
  end
end
