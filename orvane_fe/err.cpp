// err
